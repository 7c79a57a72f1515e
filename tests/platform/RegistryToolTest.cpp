// Drives the tolvane-reg program (built next to this test program) and checks
// its output and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Registry.h"
#include "support/ToolSupport.h"

extern char** environ;

namespace {

using testsupport::ToolResult;

std::string ToolPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tolvane-reg").string();
}

// Runs the tool with the given arguments, no shell, and collects both outputs.
// A run still going after `limit` is killed (code 128 + SIGKILL).
ToolResult RunTool(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ToolResult r;
  std::string tool = ToolPath();
  std::vector<char*> argv{tool.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return r;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (open > 0) {
    int wait = -1;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      wait = int(left.count());
    }
    if (poll(fds, 2, wait) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class RegistryToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(ToolPath())) << "tolvane-reg not built at " << ToolPath();
    char tmpl[] = "/tmp/registry-tool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("TOLVANE_REGISTRY", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TOLVANE_REGISTRY");
    unsetenv("TOLVANE_REGISTRY_LOCK_TIMEOUT_MS");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

const char kSvc[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\HalvorenSMTP";

TEST_F(RegistryToolTest, SetGetDeleteAndExitCodes) {
  EXPECT_EQ(RunTool({"set", kSvc, "ImagePath", "/opt/t/smtp"}).code, 0);
  EXPECT_EQ(RunTool({"set-dword", kSvc, "Start", "2"}).code, 0);
  EXPECT_EQ(RunTool({"set-dword", kSvc, "Mask", "0xFFFFFFFF"}).code, 0);
  EXPECT_EQ(RunTool({"set", "HKCR\\QuelmCOM.APIObject", "", ""}).code, 0);

  ToolResult r = RunTool({"get", "hkey_local_machine\\system\\currentcontrolset\\services\\halvorensmtp", "imagepath"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "/opt/t/smtp\n");
  EXPECT_EQ(RunTool({"get", kSvc, "Start"}).out, "2\n");
  EXPECT_EQ(RunTool({"get", kSvc, "Mask"}).out, "4294967295\n");
  r = RunTool({"get", "HKCR\\QuelmCOM.APIObject", ""});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\n");

  // The tool and the library see one store.
  uint32_t d = 0;
  EXPECT_EQ(platform::RegGetDword(kSvc, "start", d), platform::RegStatus::Ok);
  EXPECT_EQ(d, 2u);

  r = RunTool({"get", kSvc, "Missing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(RunTool({"get", "HKLM\\Nowhere", "x"}).code, 1);
  EXPECT_EQ(RunTool({"delete", kSvc, "Missing"}).code, 1);
  EXPECT_EQ(RunTool({"delete", "HKLM\\Nowhere"}).code, 1);

  EXPECT_EQ(RunTool({"delete", kSvc, "Mask"}).code, 0);
  EXPECT_EQ(RunTool({"get", kSvc, "Mask"}).code, 1);
  EXPECT_EQ(RunTool({"delete", "HKLM\\SYSTEM\\CurrentControlSet"}).code, 0);
  EXPECT_EQ(RunTool({"get", kSvc, "Start"}).code, 1);
  EXPECT_TRUE(platform::RegKeyExists("HKLM\\SYSTEM"));
}

TEST_F(RegistryToolTest, BadUseExitsTwoWithMessage) {
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"get", kSvc},
      {"get", kSvc, "a", "b"},
      {"set", kSvc, "a"},
      {"set-dword", kSvc, "a"},
      {"delete"},
      {"delete", kSvc, "a", "b"},
      {"dump", "x"},
      {"get", "HKXX\\Software", "x"},
      {"set", "Software\\Brackmoor", "x", "y"},
      {"set", "HKLM\\Bad\x01Name", "x", "y"},
      {"delete", "HKLM"},
      {"set-dword", kSvc, "n", "abc"},
      {"set-dword", kSvc, "n", ""},
      {"set-dword", kSvc, "n", "-1"},
      {"set-dword", kSvc, "n", "+1"},
      {"set-dword", kSvc, "n", "4294967296"},
      {"set-dword", kSvc, "n", "0x100000000"},
      {"set-dword", kSvc, "n", "0x"},
      {"set-dword", kSvc, "n", "12 "},
      {"set-dword", kSvc, "n", "1e3"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    ToolResult r = RunTool(args);
    EXPECT_EQ(r.code, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err, "") << shown;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/HKLM.reg")) << "bad use must not write";
  // Limits are accepted.
  EXPECT_EQ(RunTool({"set-dword", kSvc, "n", "4294967295"}).code, 0);
  EXPECT_EQ(RunTool({"set-dword", kSvc, "n", "0x0000000a"}).out, "");
  EXPECT_EQ(RunTool({"get", kSvc, "n"}).out, "10\n");
}

TEST_F(RegistryToolTest, ValuesRoundTripByteForByte) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += char(c);
  const std::string values[] = {all, "\n\n", "trailing newline\n", "\\\"\\\\", " lead and trail ", ""};
  for (const auto& v : values) {
    ASSERT_EQ(RunTool({"set", "HKLM\\Bytes", "name " + v, v}).code, 0);
    ToolResult r = RunTool({"get", "HKLM\\Bytes", "name " + v});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, v + "\n");
  }
}

TEST_F(RegistryToolTest, DumpPrintsEveryHive) {
  EXPECT_EQ(RunTool({"dump"}).out, "");
  ASSERT_EQ(RunTool({"set", "HKLM\\Software\\Brackmoor\\Halvoren RevoZaviro", "InstallDir", "/opt/t\\"}).code, 0);
  ASSERT_EQ(RunTool({"set", "HKCR\\QuelmCOM.APIObject\\Clsid", "", "{1}"}).code, 0);
  ASSERT_EQ(RunTool({"set-dword", "HKCU\\Prefs", "Size", "10"}).code, 0);
  ToolResult r = RunTool({"dump"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "[HKEY_LOCAL_MACHINE\\Software]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Brackmoor]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Brackmoor\\Halvoren RevoZaviro]\n"
            "\"InstallDir\"=\"/opt/t\\\\\"\n\n"
            "[HKEY_CLASSES_ROOT\\QuelmCOM.APIObject]\n\n"
            "[HKEY_CLASSES_ROOT\\QuelmCOM.APIObject\\Clsid]\n"
            "@=\"{1}\"\n\n"
            "[HKEY_CURRENT_USER\\Prefs]\n"
            "\"Size\"=dword:0000000a\n\n");
}

TEST_F(RegistryToolTest, CorruptHiveExitsThree) {
  ASSERT_EQ(RunTool({"set", "HKCR\\Good", "v", "1"}).code, 0);
  {
    std::ofstream out(root_ + "/HKLM.reg", std::ios::binary);
    out << "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=what\r\n";
  }
  ToolResult r = RunTool({"get", "HKLM\\A", "v"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_EQ(RunTool({"set", "HKLM\\A", "v", "x"}).code, 3);
  // The other hives still print.
  r = RunTool({"dump"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "[HKEY_CLASSES_ROOT\\Good]\n\"v\"=\"1\"\n\n");
}

// A hive's lock held past the wait (shortened through the environment for
// the tool) makes it fail with exit status 1 and a message naming the
// time-out, instead of hanging; the lock is held here, a process apart from
// the tool's.
TEST_F(RegistryToolTest, LockHeldTooLongExitsOne) {
  ASSERT_EQ(RunTool({"set", kSvc, "ImagePath", "/opt/t/smtp"}).code, 0);
  const std::string lockPath = root_ + "/HKLM.reg.lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  setenv("TOLVANE_REGISTRY_LOCK_TIMEOUT_MS", "250", 1);
  const std::vector<std::string> cases[] = {
      {"get", kSvc, "ImagePath"},
      {"set", kSvc, "ImagePath", "/elsewhere"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    auto start = std::chrono::steady_clock::now();
    ToolResult r = RunTool(args, std::chrono::seconds(20));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("timed out after 250 ms waiting for the lock on " + lockPath), std::string::npos) << r.err;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5)) << "the shortened wait was not used";
  }
  close(fd);
  ToolResult r = RunTool({"get", kSvc, "ImagePath"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "/opt/t/smtp\n");
}

}  // namespace
