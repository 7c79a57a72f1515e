// The deliverable's interface: libapi.so exports exactly the functions that
// tolvane/api.h declares, and the public headers compile as C99.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <type_traits>

#include "platform/Process.h"
#include "support/TestSupport.h"
#include "tolvane/api.h"

namespace {

// Checks the library's binary interface in three ways: the built file's dynamic symbols are
// compared with this hand-kept set, the signatures of chosen functions are pinned while the test
// program is compiled, and a small C program is given to gcc. The first and last run an outside
// tool through RunTool and judge its exit code. The comparison works both ways, so a missing name
// fails as well as an extra one, and adding or removing an export means changing this set too.
const std::set<std::string> kExports = {
    "Init",          "Done",           "GetBufferTime",       "GetBufferDate",  "SetBufferTime",
    "SetBufferDate", "SetConfigSetting", "GetConfigSetting", "SaveConfig",     "UpdateConfiguration",
    "ReloadServices", "SpamIndexNow",  "BackupConfig",        "RestoreConfig",  "MailboxConvertMessages",
    "SetScheduleSetting", "GetScheduleSetting",
    "GetDomainCount", "GetDomainList", "GetDomainName", "GetDomainIndex", "LoadDomain", "SaveDomain",
    "AddDomain", "RenameDomain", "DeleteDomain", "GetDomainSetting", "SetDomainSetting", "GetDomainIP",
    "SetDomainIP",
    "GetUserCount", "GetUserList", "GetUserIndex", "LoadUser", "SaveUser", "AddUser", "DeleteUser",
    "AuthenticateUser", "CheckPasswordPolicy", "APIInitUsersQuery", "APIInitUsers", "APINextUser", "APIDoneUsers",
    "GetUserSetting", "SetUserSetting",
    "GetRACount", "LoadRA", "SaveRA", "AddRA", "DeleteRA", "GetRASetting", "SetRASetting",
    // The automation server: class objects, registration and the C interface.
    "DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer",
    "tv_create", "tv_invoke", "tv_get_id", "tv_release", "tv_error_text", "tv_value_clear",
};

std::string RunTool(const std::vector<std::string>& argv, int& exitCode) {
  platform::ProcessOptions options;
  options.argv = argv;
  std::string output, error;
  // Preset to a failure value, so a run that ends without setting it cannot meet the callers'
  // check for 0.
  exitCode = -1;
  platform::RunOutcome outcome = platform::RunAndCapture(options, 60000, output, exitCode, &error);
  // EXPECT and not ASSERT, because a fatal GoogleTest assertion needs a function returning void.
  // The caller goes on and must check the exit code itself.
  EXPECT_EQ(outcome, platform::RunOutcome::Finished) << error;
  return output;
}

TEST(Exports, LibraryExportsExactlyTheDeclaredFunctions) {
  int exitCode;
  // -D reads the dynamic symbol table, which is what a loading program can see, and --defined-only
  // drops the symbols the library merely imports.
  std::string out = RunTool({"/usr/bin/nm", "-D", "--defined-only", testsupport::BuildDir() + "/lib/libapi.so"}, exitCode);
  ASSERT_EQ(exitCode, 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A symbol line has three fields, address, type letter and name; anything shorter is passed
    // over.
    if (!(fields >> address >> type >> name)) continue;
    // T is a global symbol in the code section. Exported data (D or B) or a weak symbol (W) fails
    // here even if its name is in the set.
    EXPECT_EQ(type, "T") << name << " should be a function";
    // nm may append a symbol version: "Init@@V1" is stored as "Init". Without an @, find gives
    // npos and substr keeps the whole name.
    names.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(names, kExports);
}

// The work is done by the compiler: a changed parameter, constness or return type stops the build,
// so at run time nothing is left to fail.
TEST(Exports, DeclarationsUseTheAgreedTypes) {
  static_assert(std::is_same_v<decltype(&Init), int32_t (*)(const char*)>);
  static_assert(std::is_same_v<decltype(&Done), void (*)()>);
  static_assert(std::is_same_v<decltype(&GetConfigSetting), int32_t (*)(int32_t, void*, int32_t*)>);
  static_assert(std::is_same_v<decltype(&SetConfigSetting), int32_t (*)(int32_t, const void*, int32_t)>);
  static_assert(std::is_same_v<decltype(&MailboxConvertMessages), int32_t (*)(const char*, unsigned char, int32_t)>);
  static_assert(std::is_same_v<decltype(&GetBufferTime),
                               int32_t (*)(const void*, int32_t, int32_t*, int32_t*, int32_t*, int32_t*)>);
  static_assert(std::is_same_v<decltype(&SetBufferDate), int32_t (*)(void*, int32_t, int32_t, int32_t, int32_t)>);
  static_assert(std::is_same_v<decltype(&GetScheduleSetting),
                               int32_t (*)(const void*, int32_t, int32_t, int32_t, void*, int32_t*)>);
  static_assert(std::is_same_v<decltype(&SetScheduleSetting),
                               int32_t (*)(void*, int32_t, int32_t, int32_t, const void*, int32_t)>);
  static_assert(std::is_same_v<decltype(&GetDomainList), int32_t (*)(void*, int32_t*)>);
  static_assert(std::is_same_v<decltype(&AddDomain), int32_t (*)(const char*, const void*, int32_t)>);
  static_assert(std::is_same_v<decltype(&RenameDomain), int32_t (*)(const char*, const char*)>);
  static_assert(std::is_same_v<decltype(&GetDomainSetting),
                               int32_t (*)(const void*, int32_t, int32_t, void*, int32_t*, const char*)>);
  static_assert(std::is_same_v<decltype(&SetDomainSetting),
                               int32_t (*)(void*, int32_t, int32_t, const void*, int32_t, const char*)>);
  SUCCEED();
}

TEST(Exports, PublicHeadersCompileAsC99) {
  testsupport::TempDir dir("tolvane-cheader");
  ASSERT_FALSE(dir.path().empty());
  // The program includes both headers and calls two functions, so their declarations must also be
  // usable from C. The 0 arguments stand for null pointers.
  dir.Put("use.c",
          "#include \"tolvane/api.h\"\n"
          "#include \"tolvane/dbbackend.h\"\n"
          "int main(void) {\n"
          "  int32_t len = 0;\n"
          "  return GetConfigSetting(11, 0, &len) + Init(0);\n"
          "}\n");
  int exitCode;
  // -Werror turns a mere warning in a header into a failure. -fsyntax-only stops before code
  // generation and linking, so the calls need no library and never run.
  std::string out = RunTool({"/usr/bin/gcc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                         "-I", testsupport::SourceDir() + "/include", dir.Lx("use.c")},
                        exitCode);
  EXPECT_EQ(exitCode, 0) << out;
}

}  // namespace
