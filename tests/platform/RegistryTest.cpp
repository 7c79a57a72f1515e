#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Registry.h"

using namespace platform;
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
    unsetenv("TOLVANE_REGISTRY");
    std::filesystem::remove_all(base_);
  }
  std::string HivePath(const char* hive = "HKLM") const { return root_ + "/" + hive + ".reg"; }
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

  // The folder is made with its parents on the first write.
  std::string deep = base_ + "/one/two";
  setenv("TOLVANE_REGISTRY", deep.c_str(), 1);
  mode_t old = umask(077);
  ASSERT_EQ(RegSetString(kFirmKey, "InstallDir", "/opt/t/"), RegStatus::Ok);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((deep + "/HKLM.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(RegGetString(kFirmKey, "InstallDir", s), RegStatus::Ok);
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

}  // namespace
