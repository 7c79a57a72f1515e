#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "platform/Registry.h"
#include "support/TestSupport.h"

extern char** environ;

using namespace platform;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace platform {
static void PrintTo(RegStatus s, std::ostream* os) {
  static const char* const kNames[] = {"Ok", "NotFound", "WrongType", "InvalidName", "Failed"};
  *os << kNames[int(s)];
}
}  // namespace platform

namespace {

const char kFirmKey[] = "HKLM\\Software\\Brackmoor\\Halvoren RevoZaviro";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Permission bits of a path, not following a symbolic link; -1 when missing.
int ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The second account for checks across accounts; false when there is none.
bool NobodyIds(uid_t& uid, gid_t& gid) {
  const passwd* pw = getpwnam("nobody");
  if (!pw) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

// Runs body in a child process as `nobody` (the caller is root); its exit
// status, or -1 when it did not exit.
int RunAsNobody(const std::function<int()>& body) {
  uid_t uid;
  gid_t gid;
  if (!NobodyIds(uid, gid)) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(120);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another process holding a hive's lock: flock(1) with a long sleep, as
// `nobody` through setpriv when the tests run as root, else as this account.
// It gets a process group of its own, which Stop ends by its id: the command
// flock runs inherits the locked descriptor.
class LockHolder {
public:
  LockHolder(const std::string& lockPath, bool shared) : lockPath_(lockPath) {
    std::vector<std::string> args;
    uid_t uid;
    gid_t gid;
    if (geteuid() == 0 && NobodyIds(uid, gid))
      args = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
    for (const char* a : {"flock", shared ? "-s" : "-x", lockPath.c_str(), "sleep", "30"}) args.emplace_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~LockHolder() { Stop(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Waits until the holder has the lock: a probe lock of this process is
  // refused then. False when the holder ended without it (or hung).
  bool Holding() {
    bool holding = false;
    testsupport::WaitUntil([&] {
      if (pid_ <= 0) return true;
      if (!Free()) return holding = true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      return false;
    });
    return holding;
  }
  // The account the holder runs as.
  uid_t Uid() const {
    struct stat st;
    return stat(("/proc/" + std::to_string(pid_)).c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  }
  // Ends flock and its command, then waits until the lock is free.
  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    testsupport::WaitUntil([this] { return Free(); });
  }

private:
  bool Free() const {
    int fd = open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  std::string lockPath_;
  pid_t pid_ = -1;
};

struct TimedCall {
  RegStatus status = RegStatus::Ok;
  std::string error;
  std::chrono::milliseconds took{0};
};

// Runs call on a thread of its own and times it. A call still waiting after
// 8 s ignores the shortened lock wait: release frees the lock so that it
// returns, and the test fails.
TimedCall TimeCall(const std::function<RegStatus()>& call, const std::function<void()>& release) {
  auto pending = std::async(std::launch::async, [&] {
    TimedCall t;
    auto start = std::chrono::steady_clock::now();
    t.status = call();
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    t.error = RegLastError();
    return t;
  });
  if (pending.wait_for(8s) != std::future_status::ready) {
    ADD_FAILURE() << "the call still waits for the lock after 8 s";
    release();
  }
  return pending.get();
}

// Points TOLVANE_REGISTRY at a fresh folder that does not exist yet.
class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/reg";
    setenv("TOLVANE_REGISTRY", root_.c_str(), 1);
  }
  void TearDown() override {
    SetRegistryFileOps(nullptr);
    SetRegistryLockTimeout(0ms);
    unsetenv("TOLVANE_REGISTRY");
    unsetenv("TOLVANE_REGISTRY_LOCK_TIMEOUT_MS");
    std::filesystem::remove_all(base_);
  }
  std::string HivePath(const char* hive = "HKLM") const { return root_ + "/" + hive + ".reg"; }
  std::string LockPath(const char* hive = "HKLM") const { return HivePath(hive) + ".lock"; }
  // Gives the store and its files to uid and gid, and opens the folder above
  // it for passing through, as a store kept by a service's own account.
  void GiveStore(uid_t uid, gid_t gid) const {
    ASSERT_EQ(chmod(base_.c_str(), 0711), 0);
    ASSERT_EQ(lchown(root_.c_str(), uid, gid), 0);
    for (const auto& e : std::filesystem::directory_iterator(root_))
      ASSERT_EQ(lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string base_;
  std::string root_;
};

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepFirstSpelling) {
  ASSERT_EQ(RegSetString(kFirmKey, "InstallDir", "/opt/a\\"), RegStatus::Ok);
  std::string v;
  // Long and short hive names, any case, stray separators.
  for (const char* key : {"hklm\\SOFTWARE\\brackmoor\\HALVOREN revozaviro",
                          "HKEY_LOCAL_MACHINE\\Software\\Brackmoor\\Halvoren RevoZaviro",
                          "hkey_local_machine\\\\Software\\Brackmoor\\Halvoren RevoZaviro\\"}) {
    v.clear();
    EXPECT_EQ(RegGetString(key, "INSTALLDIR", v), RegStatus::Ok) << key;
    EXPECT_EQ(v, "/opt/a\\") << key;
  }
  // A second spelling changes the value, not the stored names.
  ASSERT_EQ(RegSetString("HKLM\\SOFTWARE\\BRACKMOOR\\halvoren revozaviro", "installdir", "/opt/b/"), RegStatus::Ok);
  std::vector<RegValue> values;
  ASSERT_EQ(RegEnumValues(kFirmKey, values), RegStatus::Ok);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "InstallDir");
  EXPECT_EQ(values[0].text, "/opt/b/");
  std::vector<std::string> keys;
  ASSERT_EQ(RegEnumSubKeys("HKLM\\software", keys), RegStatus::Ok);
  EXPECT_EQ(keys, std::vector<std::string>{"Brackmoor"});
  // Hives are separate.
  EXPECT_EQ(RegGetString("HKCR\\Software\\Brackmoor\\Halvoren RevoZaviro", "InstallDir", v), RegStatus::NotFound);
  EXPECT_FALSE(RegKeyExists("HKCU\\Software"));
  // ASCII folding only: other bytes compare exactly.
  ASSERT_EQ(RegSetString("HKLM\\Caf\xC3\xA9", "x", "1"), RegStatus::Ok);
  EXPECT_FALSE(RegKeyExists("HKLM\\CAF\xC3\x89"));
}

TEST_F(RegistryTest, DefaultValueAndKindsAreKeptApart) {
  std::string s;
  uint32_t d = 0;
  EXPECT_EQ(RegGetString("HKCR\\QuelmCOM.APIObject", "", s), RegStatus::NotFound);
  ASSERT_EQ(RegSetString("HKCR\\QuelmCOM.APIObject", "", ""), RegStatus::Ok);
  ASSERT_EQ(RegSetString("HKCR\\QuelmCOM.APIObject\\Clsid", "", "{0001}"), RegStatus::Ok);
  EXPECT_EQ(RegGetString("HKCR\\QuelmCOM.APIObject", "", s), RegStatus::Ok);
  EXPECT_EQ(s, "");
  EXPECT_EQ(RegGetString("HKCR\\quelmcom.apiobject\\CLSID", "", s), RegStatus::Ok);
  EXPECT_EQ(s, "{0001}");

  const char* svc = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\HalvorenSMTP";
  ASSERT_EQ(RegSetDword(svc, "Start", 2), RegStatus::Ok);
  ASSERT_EQ(RegSetString(svc, "ImagePath", "/opt/tolvane/smtp"), RegStatus::Ok);
  EXPECT_EQ(RegGetDword(svc, "Start", d), RegStatus::Ok);
  EXPECT_EQ(d, 2u);
  EXPECT_EQ(RegGetString(svc, "Start", s), RegStatus::WrongType);
  EXPECT_EQ(RegGetDword(svc, "ImagePath", d), RegStatus::WrongType);
  EXPECT_EQ(RegGetDword(svc, "Missing", d), RegStatus::NotFound);
  EXPECT_EQ(RegGetDword("HKLM\\SYSTEM\\Nowhere", "Start", d), RegStatus::NotFound);
  // Storing the other kind replaces the value.
  ASSERT_EQ(RegSetString(svc, "start", "3"), RegStatus::Ok);
  EXPECT_EQ(RegGetDword(svc, "Start", d), RegStatus::WrongType);
  ASSERT_EQ(RegSetDword(svc, "Start", 0xFFFFFFFFu), RegStatus::Ok);
  EXPECT_EQ(RegGetDword(svc, "Start", d), RegStatus::Ok);
  EXPECT_EQ(d, 0xFFFFFFFFu);

  // A key made without values survives, with its parents.
  ASSERT_EQ(RegCreateKey("HKLM\\Empty\\Inner"), RegStatus::Ok);
  EXPECT_TRUE(RegKeyExists("HKLM\\empty"));
  EXPECT_TRUE(RegKeyExists("HKLM\\Empty\\INNER"));
  std::vector<RegValue> values;
  EXPECT_EQ(RegEnumValues("HKLM\\Empty\\Inner", values), RegStatus::Ok);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(RegEnumValues("HKLM\\Empty\\Other", values), RegStatus::NotFound);
}

TEST_F(RegistryTest, DeleteKeyTakesItsSubkeys) {
  ASSERT_EQ(RegSetString("HKCR\\CLSID\\{1}\\InprocServer32", "", "/lib/a.so"), RegStatus::Ok);
  ASSERT_EQ(RegSetString("HKCR\\CLSID\\{1}\\InprocServer32", "ThreadingModel", "Free"), RegStatus::Ok);
  ASSERT_EQ(RegSetString("HKCR\\CLSID\\{1}\\ProgID", "", "TolvaneServer.APIObject"), RegStatus::Ok);
  ASSERT_EQ(RegSetString("HKCR\\CLSID\\{2}", "", "other"), RegStatus::Ok);

  EXPECT_EQ(RegDeleteValue("HKCR\\CLSID\\{1}\\InprocServer32", "threadingmodel"), RegStatus::Ok);
  EXPECT_EQ(RegDeleteValue("HKCR\\CLSID\\{1}\\InprocServer32", "ThreadingModel"), RegStatus::NotFound);
  EXPECT_EQ(RegDeleteValue("HKCR\\CLSID\\{9}", ""), RegStatus::NotFound);

  ASSERT_EQ(RegDeleteKey("HKCR\\clsid\\{1}"), RegStatus::Ok);
  EXPECT_FALSE(RegKeyExists("HKCR\\CLSID\\{1}"));
  EXPECT_FALSE(RegKeyExists("HKCR\\CLSID\\{1}\\ProgID"));
  std::vector<std::string> keys;
  ASSERT_EQ(RegEnumSubKeys("HKCR\\CLSID", keys), RegStatus::Ok);
  EXPECT_EQ(keys, std::vector<std::string>{"{2}"});
  EXPECT_EQ(RegDeleteKey("HKCR\\CLSID\\{1}"), RegStatus::NotFound);
  EXPECT_EQ(RegDeleteKey("HKCR\\Nowhere\\{1}"), RegStatus::NotFound);
  // A hive root is not a deletable key.
  EXPECT_EQ(RegDeleteKey("HKCR"), RegStatus::InvalidName);
  EXPECT_EQ(RegDeleteKey("HKCR\\"), RegStatus::InvalidName);
  EXPECT_TRUE(RegKeyExists("HKCR\\CLSID\\{2}"));
}

TEST_F(RegistryTest, BadNamesAreRefusedWithText) {
  std::string s;
  struct Case { const char* key; const char* why; } cases[] = {
      {"HKXX\\Software", "unknown registry hive"},
      {"", "unknown registry hive"},
      {"Software\\Brackmoor", "unknown registry hive"},
      {"HKLM\\Soft\x01ware", "control character"},
      {"HKLM\\Tab\there", "control character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegSetString(c.key, "x", "y"), RegStatus::InvalidName) << c.key;
    EXPECT_NE(RegLastError().find(c.why), std::string::npos) << RegLastError();
    EXPECT_EQ(RegGetString(c.key, "x", s), RegStatus::InvalidName) << c.key;
  }
  EXPECT_EQ(RegSetString("HKLM\\" + std::string(256, 'k'), "x", "y"), RegStatus::InvalidName);
  EXPECT_EQ(RegSetString("HKLM\\" + std::string(255, 'k'), "x", "y"), RegStatus::Ok);
  EXPECT_EQ(RegSetString("HKLM\\a", std::string(kRegMaxValueName + 1, 'n'), "y"), RegStatus::InvalidName);
  EXPECT_FALSE(std::filesystem::exists(HivePath("HKCU")));
}

// Every byte value, in data and in names, comes back exactly, and the file
// stays one line per value.
TEST_F(RegistryTest, EveryByteRoundTrips) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += char(c);
  const std::string tricky[] = {
      all,
      "\"quoted\" \\back\\slash\\ \\\\ \\\"",
      "line\nline\r\nline\rend\n",
      "\\x41 \\n is not an escape here",
      std::string("nul\0inside", 10),
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\x85 \xED\xA0\x80 \xC3",  // UTF-8, C1, surrogate, cut
      "",
  };
  int i = 0;
  for (const auto& t : tricky) {
    std::string name = "v" + std::to_string(i++) + t;
    ASSERT_EQ(RegSetString("HKLM\\Bytes", name, t), RegStatus::Ok);
  }
  i = 0;
  for (const auto& t : tricky) {
    std::string name = "v" + std::to_string(i++) + t;
    std::string back = "unset";
    ASSERT_EQ(RegGetString("HKLM\\Bytes", name, back), RegStatus::Ok) << i;
    EXPECT_EQ(back, t) << i;
  }
  std::vector<RegValue> values;
  ASSERT_EQ(RegEnumValues("HKLM\\Bytes", values), RegStatus::Ok);
  EXPECT_EQ(values.size(), std::size(tricky));

  // Written with CR LF only at line ends; no other control bytes, and well-formed
  // UTF-8 throughout, so any editor can open it.
  std::string file = ReadFile(HivePath());
  size_t lines = 0;
  for (size_t k = 0; k < file.size(); ++k) {
    unsigned char c = file[k];
    if (c == '\n') {
      ++lines;
      EXPECT_TRUE(k > 0 && file[k - 1] == '\r') << k;
    } else if (c == '\r') {
      EXPECT_TRUE(k + 1 < file.size() && file[k + 1] == '\n') << k;
    } else {
      EXPECT_FALSE(c < 0x20 || c == 0x7F) << "control byte at " << k;
    }
  }
  EXPECT_EQ(lines, 2 + 1 + std::size(tricky) + 1);  // heading, blank, key, values, blank
  WriteFile(base_ + "/copy.reg", file);
  std::string cmd = "/usr/bin/python3 -c \"open('" + base_ + "/copy.reg', encoding='utf-8', newline='').read()\"";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "hive file is not valid UTF-8";
}

TEST_F(RegistryTest, FileLayoutIsStable) {
  ASSERT_EQ(RegSetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\HalvorenPOP3", "Start", 10), RegStatus::Ok);
  ASSERT_EQ(RegSetString("HKLM\\SYSTEM\\CurrentControlSet\\Services\\HalvorenPOP3", "ImagePath", "/opt/t/pop3"), RegStatus::Ok);
  ASSERT_EQ(RegSetString("HKLM\\Software\\Brackmoor\\Halvoren RevoZaviro", "InstallDir", "C\\x\"y"), RegStatus::Ok);
  ASSERT_EQ(RegSetString("HKLM\\Software\\Brackmoor\\Halvoren RevoZaviro", "", "default"), RegStatus::Ok);
  ASSERT_EQ(RegSetString("HKLM", "AtRoot", "r"), RegStatus::Ok);
  const char* expected =
      "; Tolvane registry hive HKLM, format 1\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE]\r\n"
      "\"AtRoot\"=\"r\"\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software]\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Brackmoor]\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Brackmoor\\Halvoren RevoZaviro]\r\n"
      "@=\"default\"\r\n"
      "\"InstallDir\"=\"C\\\\x\\\"y\"\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM]\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\HalvorenPOP3]\r\n"
      "\"ImagePath\"=\"/opt/t/pop3\"\r\n"
      "\"Start\"=dword:0000000a\r\n"
      "\r\n";
  EXPECT_EQ(ReadFile(HivePath()), expected);
  std::string dump;
  ASSERT_EQ(RegDumpHive(RegHive::LocalMachine, dump), RegStatus::Ok);
  std::string lf = std::string(expected).substr(std::string(expected).find("[HKEY"));
  std::erase(lf, '\r');
  EXPECT_EQ(dump, lf);
  ASSERT_EQ(RegDumpHive(RegHive::CurrentUser, dump), RegStatus::Ok);
  EXPECT_EQ(dump, "");
}

TEST_F(RegistryTest, ReadsHandWrittenFiles) {
  ASSERT_EQ(RegCreateKey("HKLM\\x"), RegStatus::Ok);  // creates the folder
  WriteFile(HivePath(),
            "\xEF\xBB\xBF# written by hand, LF line ends\n"
            "\n"
            "  [hkey_local_machine\\Software\\Brackmoor]  \n"
            "  \"Tab\" = \"a\tb\"\n"
            "\"Hex\"=\"\\x41\\x4a\\x4A\"\n"
            "\"Latin\"=\"caf\xE9\"\n"
            "; a comment between values\n"
            "\"Small\"=DWORD:A\n"
            "\"Case\"=dword:FFFFFFFF   \n"
            "[HKLM\\Software\\brackmoor]\r\n"
            "@=\"merged\"\r\n");
  std::string s;
  uint32_t d = 0;
  const char* key = "HKLM\\Software\\Brackmoor";
  EXPECT_EQ(RegGetString(key, "tab", s), RegStatus::Ok);
  EXPECT_EQ(s, "a\tb");
  EXPECT_EQ(RegGetString(key, "hex", s), RegStatus::Ok);
  EXPECT_EQ(s, "AJJ");
  EXPECT_EQ(RegGetString(key, "Latin", s), RegStatus::Ok);
  EXPECT_EQ(s, "caf\xE9");
  EXPECT_EQ(RegGetString(key, "", s), RegStatus::Ok);
  EXPECT_EQ(s, "merged");
  EXPECT_EQ(RegGetDword(key, "small", d), RegStatus::Ok);
  EXPECT_EQ(d, 10u);
  EXPECT_EQ(RegGetDword(key, "CASE", d), RegStatus::Ok);
  EXPECT_EQ(d, 0xFFFFFFFFu);
  std::vector<std::string> keys;
  ASSERT_EQ(RegEnumSubKeys("HKLM\\Software", keys), RegStatus::Ok);
  EXPECT_EQ(keys, std::vector<std::string>{"Brackmoor"});
  // A write keeps everything and rewrites the file in its own form.
  ASSERT_EQ(RegSetString(key, "New", "n"), RegStatus::Ok);
  EXPECT_EQ(RegGetString(key, "Latin", s), RegStatus::Ok);
  EXPECT_EQ(s, "caf\xE9");
  EXPECT_NE(ReadFile(HivePath()).find("\"Latin\"=\"caf\\xe9\"\r\n"), std::string::npos);
}

// A hive file that does not parse is reported, and no write replaces it.
TEST_F(RegistryTest, CorruptFileIsRefusedAndKept) {
  ASSERT_EQ(RegCreateKey("HKLM\\x"), RegStatus::Ok);
  struct Case { std::string text; int line; } cases[] = {
      {"\"Orphan\"=\"x\"\r\n", 1},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"bad \\q escape\"\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"no end\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"\\x4\"\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=hex:01,02\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=dword:123456789\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=dword:\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"x\" trailing\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"1\"\r\n\"V\"=\"2\"\r\n", 3},
      {"[HKEY_LOCAL_MACHINE\\A]\r\nv=\"1\"\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"\"1\"\r\n", 2},
      {"\r\n[HKEY_CLASSES_ROOT\\A]\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A\\\\B]\r\n", 1},
      {"[HKEY_LOCAL_MACHINE\\A\r\n", 1},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"raw\x01\"\r\n", 2},
      {"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"x\"\r\n\x00\r\n"s, 3},
  };
  for (const auto& c : cases) {
    const std::string& text = c.text;
    WriteFile(HivePath(), text);
    std::string s;
    EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Failed) << text;
    std::string expect = "HKLM.reg is corrupt at line " + std::to_string(c.line);
    EXPECT_NE(RegLastError().find(expect), std::string::npos) << text << " -> " << RegLastError();
    EXPECT_FALSE(RegKeyExists("HKLM\\A"));
    EXPECT_EQ(RegSetString("HKLM\\A", "v", "new"), RegStatus::Failed);
    EXPECT_EQ(RegDeleteKey("HKLM\\A"), RegStatus::Failed);
    EXPECT_EQ(ReadFile(HivePath()), text) << text;
  }
  // Other hives are not affected.
  EXPECT_EQ(RegSetString("HKCR\\A", "v", "fine"), RegStatus::Ok);

  // Not a file at all.
  std::filesystem::remove(HivePath());
  std::filesystem::create_directory(HivePath());
  std::string s;
  EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Failed);
  EXPECT_NE(RegLastError().find("not a regular file"), std::string::npos) << RegLastError();
  EXPECT_EQ(RegSetString("HKLM\\A", "v", "new"), RegStatus::Failed);
  EXPECT_TRUE(std::filesystem::is_directory(HivePath()));
}

TEST_F(RegistryTest, ReadOnlyHiveIsNotOverwritten) {
  ASSERT_EQ(RegSetString("HKLM\\A", "v", "old"), RegStatus::Ok);
  ASSERT_EQ(chmod(HivePath().c_str(), 0444), 0);
  std::string before = ReadFile(HivePath());
  EXPECT_EQ(RegSetString("HKLM\\A", "v", "new"), RegStatus::Failed);
  EXPECT_NE(RegLastError().find("read-only"), std::string::npos) << RegLastError();
  EXPECT_EQ(RegDeleteKey("HKLM\\A"), RegStatus::Failed);
  std::string s;
  EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Ok);
  EXPECT_EQ(s, "old");
  EXPECT_EQ(ReadFile(HivePath()), before);
  // Tightening takes group and other bits only: the hive stays read-only.
  EXPECT_EQ(ModeOf(HivePath()), 0400);
  EXPECT_EQ(RegSetString("HKLM\\A", "v", "new"), RegStatus::Failed);
}

// Injected failures at each step of a write leave the stored file whole and
// no temporary file behind.
TEST_F(RegistryTest, FailedWriteLeavesFileWhole) {
  ASSERT_EQ(RegSetString("HKLM\\A", "v", "old"), RegStatus::Ok);
  const std::string before = ReadFile(HivePath());
  const auto entries = FolderEntries();

  static int writes;
  RegistryFileOps halfWrite{
      [](int fd, const void* data, size_t size) -> long {
        if (writes++ > 0) {
          errno = ENOSPC;
          return -1;
        }
        return ::write(fd, data, size / 2);
      },
      [](int fd) { return ::fsync(fd); },
      [](const char* a, const char* b) { return ::rename(a, b); }};
  RegistryFileOps badFsync{[](int fd, const void* d, size_t n) -> long { return ::write(fd, d, n); },
                           [](int) { errno = EIO; return -1; },
                           [](const char* a, const char* b) { return ::rename(a, b); }};
  RegistryFileOps badRename{[](int fd, const void* d, size_t n) -> long { return ::write(fd, d, n); },
                            [](int fd) { return ::fsync(fd); },
                            [](const char*, const char*) { errno = EXDEV; return -1; }};
  struct Case { const RegistryFileOps* ops; const char* why; } cases[] = {
      {&halfWrite, "No space left"}, {&badFsync, "cannot flush"}, {&badRename, "cannot replace"}};
  for (const auto& c : cases) {
    writes = 0;
    SetRegistryFileOps(c.ops);
    EXPECT_EQ(RegSetString("HKLM\\A", "v", std::string(100000, 'n')), RegStatus::Failed) << c.why;
    EXPECT_NE(RegLastError().find(c.why), std::string::npos) << RegLastError();
    SetRegistryFileOps(nullptr);
    EXPECT_EQ(ReadFile(HivePath()), before) << c.why;
    EXPECT_EQ(FolderEntries(), entries) << c.why;
  }
  EXPECT_EQ(RegSetString("HKLM\\A", "v", "new"), RegStatus::Ok);
  std::string s;
  EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Ok);
  EXPECT_EQ(s, "new");
}

TEST_F(RegistryTest, RootFromEnvironmentAndModes) {
  EXPECT_EQ(RegistryRoot(), root_);
  EXPECT_FALSE(std::filesystem::exists(root_));
  std::string s;
  EXPECT_EQ(RegGetString(kFirmKey, "InstallDir", s), RegStatus::NotFound);
  EXPECT_FALSE(std::filesystem::exists(root_)) << "a read must not create the folder";

  // The folder is made with its parents on the first write, private to this
  // account (the store holds secrets) whatever the umask, and so are the
  // files, the lock a read creates included.
  for (mode_t mask : {mode_t(0), mode_t(0277)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    std::string parent = base_ + "/umask" + std::to_string(mask);
    std::string deep = parent + "/two";
    setenv("TOLVANE_REGISTRY", deep.c_str(), 1);
    mode_t old = umask(mask);
    RegStatus set = RegSetString(kFirmKey, "InstallDir", "/opt/t/");
    RegStatus get = RegGetString("HKCR\\Nothing", "", s);
    umask(old);
    ASSERT_EQ(set, RegStatus::Ok) << RegLastError();
    EXPECT_EQ(get, RegStatus::NotFound);
    EXPECT_EQ(ModeOf(parent), 0700);
    EXPECT_EQ(ModeOf(deep), 0700);
    EXPECT_EQ(ModeOf(deep + "/HKLM.reg"), 0600);
    EXPECT_EQ(ModeOf(deep + "/HKLM.reg.lock"), 0600);
    EXPECT_EQ(ModeOf(deep + "/HKCR.reg.lock"), 0600);
    EXPECT_EQ(RegGetString(kFirmKey, "InstallDir", s), RegStatus::Ok);
  }
  setenv("TOLVANE_REGISTRY", root_.c_str(), 1);
  EXPECT_EQ(RegGetString(kFirmKey, "InstallDir", s), RegStatus::NotFound);

  unsetenv("TOLVANE_REGISTRY");
  EXPECT_EQ(RegistryRoot(), "/var/lib/tolvane/registry");
  setenv("TOLVANE_REGISTRY", "", 1);
  EXPECT_EQ(RegistryRoot(), "/var/lib/tolvane/registry");
}

// Two processes writing at once: every value of both arrives.
TEST_F(RegistryTest, ConcurrentProcessesLoseNothing) {
  constexpr int kPerWriter = 200;
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      int bad = 0;
      for (int i = 0; i < kPerWriter; ++i) {
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (RegSetString("HKLM\\Software\\Race", name, name + "=value") != RegStatus::Ok) ++bad;
      }
      _exit(bad == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<RegValue> values;
  ASSERT_EQ(RegEnumValues("HKLM\\Software\\Race", values), RegStatus::Ok);
  EXPECT_EQ(values.size(), 2u * kPerWriter);
  for (const auto& v : values) EXPECT_EQ(v.text, v.name + "=value");
}

TEST_F(RegistryTest, ConcurrentThreadsLoseNothing) {
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = "HKCU\\T" + std::to_string(t % 2);
        EXPECT_EQ(RegSetDword(key, "n" + std::to_string(t) + "-" + std::to_string(i), uint32_t(i)), RegStatus::Ok);
        uint32_t d = 0;
        EXPECT_EQ(RegGetDword(key, "n" + std::to_string(t) + "-" + std::to_string(i), d), RegStatus::Ok);
      }
    });
  for (auto& th : threads) th.join();
  size_t total = 0;
  for (const char* key : {"HKCU\\T0", "HKCU\\T1"}) {
    std::vector<RegValue> values;
    ASSERT_EQ(RegEnumValues(key, values), RegStatus::Ok);
    total += values.size();
  }
  EXPECT_EQ(total, size_t(kThreads * kPerThread));
}

// A new store is closed to other accounts, through the folder and by the
// files' own modes.
TEST_F(RegistryTest, OtherAccountsCannotOpenTheStore) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  ASSERT_EQ(RegSetString(kFirmKey, "Password", "secret"), RegStatus::Ok);
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  auto openAsNobody = [](const std::string& path) {
    return RunAsNobody([&] {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      return fd >= 0 ? 0 : errno;
    });
  };
  EXPECT_EQ(openAsNobody(HivePath()), EACCES);
  EXPECT_EQ(openAsNobody(LockPath()), EACCES);
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);  // a folder others may pass through
  EXPECT_EQ(openAsNobody(HivePath()), EACCES);
  EXPECT_EQ(openAsNobody(LockPath()), EACCES);
  EXPECT_EQ(openAsNobody(base_), 0) << "the check itself cannot open files";
}

// A store an older version left open to all is closed as it is used, by a
// read as by a write, and keeps its owner; files new to it take its owner.
// Run as root, the store belongs to `nobody`, as to a service's account,
// which can still use it afterwards.
TEST_F(RegistryTest, ExistingStoreIsTightenedAndKeepsItsOwner) {
  const bool root = geteuid() == 0;
  uid_t owner = geteuid();
  gid_t group = getegid();
  if (root) {
    ASSERT_TRUE(NobodyIds(owner, group));
  }
  struct Use {
    const char* name;
    std::function<RegStatus()> call;
  } uses[] = {
      {"read", [] { std::string s; return RegGetString("HKLM\\A", "v", s); }},
      {"write", [] { return RegSetString("HKLM\\A", "v", "new"); }},
  };
  auto expectPrivate = [&](const std::string& path, int mode) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(int(st.st_mode & 07777), mode) << path;
    EXPECT_EQ(st.st_uid, owner) << path;
    EXPECT_EQ(st.st_gid, group) << path;
  };
  for (const auto& use : uses) {
    SCOPED_TRACE(use.name);
    std::filesystem::remove_all(root_);
    ASSERT_EQ(RegSetString("HKLM\\A", "v", "old"), RegStatus::Ok);
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(HivePath().c_str(), 0644), 0);
    ASSERT_EQ(chmod(LockPath().c_str(), 0644), 0);
    if (root) {
      ASSERT_NO_FATAL_FAILURE(GiveStore(owner, group));
    }
    ASSERT_EQ(use.call(), RegStatus::Ok) << RegLastError();
    expectPrivate(root_, 0700);
    expectPrivate(HivePath(), 0600);
    expectPrivate(LockPath(), 0600);
  }
  ASSERT_EQ(RegSetString("HKCR\\B", "v", "1"), RegStatus::Ok);
  expectPrivate(HivePath("HKCR"), 0600);
  expectPrivate(LockPath("HKCR"), 0600);

  if (!root) GTEST_SKIP() << "acting as the store's own account needs root";
  EXPECT_EQ(RunAsNobody([] {
              std::string s;
              if (RegGetString("HKLM\\A", "v", s) != RegStatus::Ok || s != "new") return 1;
              if (RegSetString("HKLM\\A", "v", "newer") != RegStatus::Ok) return 2;
              return RegSetString("HKCR\\B", "v", "2") == RegStatus::Ok ? 0 : 3;
            }),
            0);
  std::string s;
  EXPECT_EQ(RegGetString("HKCR\\B", "v", s), RegStatus::Ok);
  EXPECT_EQ(s, "2");
}

// Tightening changes only the store's own entries: a symbolic link in the
// place of the folder, a hive or a lock file leaves its target as it is.
TEST_F(RegistryTest, TighteningNeverFollowsALink) {
  ASSERT_EQ(RegSetString("HKLM\\A", "v", "old"), RegStatus::Ok);
  const std::string hiveTarget = base_ + "/hive-elsewhere";
  const std::string lockTarget = base_ + "/lock-elsewhere";
  WriteFile(hiveTarget, ReadFile(HivePath()));
  WriteFile(lockTarget, "");
  ASSERT_EQ(chmod(hiveTarget.c_str(), 0644), 0);
  ASSERT_EQ(chmod(lockTarget.c_str(), 0644), 0);

  // A linked hive is still read.
  ASSERT_EQ(unlink(HivePath().c_str()), 0);
  ASSERT_EQ(symlink(hiveTarget.c_str(), HivePath().c_str()), 0);
  std::string s;
  EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Ok);
  EXPECT_EQ(s, "old");
  EXPECT_EQ(ModeOf(hiveTarget), 0644);

  // A linked lock is refused by writes; reads go on without the lock.
  ASSERT_EQ(unlink(LockPath().c_str()), 0);
  ASSERT_EQ(symlink(lockTarget.c_str(), LockPath().c_str()), 0);
  EXPECT_EQ(RegSetString("HKLM\\A", "v", "new"), RegStatus::Failed);
  EXPECT_NE(RegLastError().find(LockPath()), std::string::npos) << RegLastError();
  EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Ok);
  EXPECT_EQ(s, "old");
  EXPECT_EQ(ModeOf(lockTarget), 0644);
  EXPECT_EQ(ReadFile(hiveTarget), ReadFile(HivePath()));
  // Nor is a dangling link followed to create the lock somewhere else.
  const std::string nowhere = base_ + "/made-through-a-link";
  ASSERT_EQ(unlink(LockPath().c_str()), 0);
  ASSERT_EQ(symlink(nowhere.c_str(), LockPath().c_str()), 0);
  EXPECT_EQ(RegSetString("HKLM\\A", "v", "new"), RegStatus::Failed);
  EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Ok);
  EXPECT_FALSE(std::filesystem::exists(nowhere));

  // A linked folder is used, but its target keeps its mode.
  const std::string realFolder = base_ + "/real";
  const std::string link = base_ + "/link";
  ASSERT_EQ(mkdir(realFolder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(realFolder.c_str(), 0755), 0);
  ASSERT_EQ(symlink(realFolder.c_str(), link.c_str()), 0);
  setenv("TOLVANE_REGISTRY", link.c_str(), 1);
  EXPECT_EQ(RegSetString("HKLM\\A", "v", "linked"), RegStatus::Ok);
  EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Ok);
  EXPECT_EQ(s, "linked");
  EXPECT_EQ(ModeOf(realFolder), 0755);
  EXPECT_EQ(ModeOf(realFolder + "/HKLM.reg"), 0600);
}

// A lock another account holds past the wait fails the call, instead of
// hanging it: with an exclusive holder reads and writes, with a shared one
// writes only. Nothing is written meanwhile, and the store works again once
// the holder is gone.
TEST_F(RegistryTest, LockHeldTooLongFailsTheCall) {
  ASSERT_EQ(RegSetString("HKLM\\A", "v", "old"), RegStatus::Ok);
  uid_t nobody = uid_t(-1);
  gid_t nogroup = gid_t(-1);
  const bool asNobody = geteuid() == 0 && NobodyIds(nobody, nogroup);
  if (asNobody) {
    ASSERT_NO_FATAL_FAILURE(GiveStore(nobody, nogroup));  // so that `nobody` may open the lock
  }
  const std::string before = ReadFile(HivePath());
  const auto entries = FolderEntries();
  SetRegistryLockTimeout(250ms);
  auto expectTimedOut = [&](const TimedCall& t) {
    EXPECT_EQ(t.status, RegStatus::Failed);
    EXPECT_NE(t.error.find("timed out after 250 ms waiting for the lock on " + LockPath()), std::string::npos)
        << t.error;
    EXPECT_GE(t.took, 250ms);
    EXPECT_LT(t.took, 5s) << "the shortened wait was not used";
  };
  struct Case {
    bool shared;
    bool readWaits;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared ? "shared holder" : "exclusive holder");
    LockHolder holder(LockPath(), c.shared);
    ASSERT_TRUE(holder.Holding()) << "flock did not take " << LockPath();
    if (asNobody) {
      EXPECT_EQ(holder.Uid(), nobody);
    }
    auto release = [&] { holder.Stop(); };
    TimedCall read = TimeCall([] { std::string s; return RegGetString("HKLM\\A", "v", s); }, release);
    if (c.readWaits)
      expectTimedOut(read);
    else
      EXPECT_EQ(read.status, RegStatus::Ok) << read.error;
    expectTimedOut(TimeCall([] { return RegSetString("HKLM\\A", "v", "new"); }, release));
    EXPECT_EQ(ReadFile(HivePath()), before);
    EXPECT_EQ(FolderEntries(), entries);
  }
  EXPECT_EQ(RegSetString("HKLM\\A", "v", "new"), RegStatus::Ok) << RegLastError();
  std::string s;
  EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Ok);
  EXPECT_EQ(s, "new");
}

// TOLVANE_REGISTRY_LOCK_TIMEOUT_MS shortens the wait in force and never
// lengthens it; anything but a number is ignored. The lock is held here, on
// a descriptor of this test's own, which the store's calls do not share.
TEST_F(RegistryTest, LockWaitFromEnvironmentOnlyShortens) {
  ASSERT_EQ(RegSetString("HKLM\\A", "v", "old"), RegStatus::Ok);
  int fd = open(LockPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto release = [&] { flock(fd, LOCK_UN); };
  struct Case {
    std::chrono::milliseconds set;  // 0: the default 10 s
    const char* env;
    std::chrono::milliseconds wait;
  } cases[] = {
      {200ms, "60000", 200ms},
      {200ms, "20x", 200ms},
      {200ms, "-5", 200ms},
      {0ms, "150", 150ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    SetRegistryLockTimeout(c.set);
    setenv("TOLVANE_REGISTRY_LOCK_TIMEOUT_MS", c.env, 1);
    TimedCall t = TimeCall([] { return RegSetString("HKLM\\A", "v", "new"); }, release);
    EXPECT_EQ(t.status, RegStatus::Failed);
    std::string text = "timed out after " + std::to_string(c.wait.count()) + " ms waiting for the lock";
    EXPECT_NE(t.error.find(text), std::string::npos) << t.error;
    EXPECT_GE(t.took, c.wait);
    EXPECT_LT(t.took, 5s);
  }
  close(fd);
  std::string s;
  EXPECT_EQ(RegGetString("HKLM\\A", "v", s), RegStatus::Ok);
  EXPECT_EQ(s, "old");
}

}  // namespace
