// The automation server as other programs see libapi.so: its exports (the
// four library entry points and the C interface), automation.h compiled as
// C99 and a C program driving the objects, creation from another program
// through the registry store and the loader, and the two tools
// (tolvane-regsvr, tolvane-script).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>

#include "platform/Automation.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

using namespace platform;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

std::string LibApi() {
  char resolved[PATH_MAX];
  const std::string path = testsupport::BuildDir() + "/lib/libapi.so";
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string RunCommand(const std::vector<std::string>& argv, int& exitCode) {
  ProcessOptions options;
  options.argv = argv;
  std::string output;
  exitCode = -1;
  EXPECT_EQ(RunAndCapture(options, 60000, output, exitCode), RunOutcome::Finished) << argv[0];
  return output;
}

// A temporary registry store for this test and the programs it starts.
class AutomationExports : public ::testing::Test {
protected:
  TempDir dir_{"tolvane-autoexp"};
  ScopedEnv env_{"TOLVANE_REGISTRY", dir_.Lx("registry")};
};

TEST_F(AutomationExports, LibraryExportsTheEntryPointsAndTheCInterface) {
  int code = -1;
  const std::string out = RunCommand({"/usr/bin/nm", "-D", "--defined-only", LibApi()}, code);
  ASSERT_EQ(code, 0) << out;
  std::set<std::string> automation;
  std::istringstream lines(out);
  std::string address, type, name;
  while (lines >> address >> type >> name) {
    name = name.substr(0, name.find('@'));
    if (name.rfind("Dll", 0) == 0 || name.rfind("tv_", 0) == 0) {
      EXPECT_EQ(type, "T") << name;
      automation.insert(name);
    }
    // Nothing of the runtime's C++ interface leaks out.
    EXPECT_EQ(name.find("platform"), std::string::npos) << name;
    EXPECT_EQ(name.rfind("_Z", 0), std::string::npos) << name;
  }
  const std::set<std::string> expected = {
      "DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer",
      "tv_create",         "tv_invoke",       "tv_get_id",         "tv_release",
      "tv_error_text",     "tv_value_clear"};
  EXPECT_EQ(automation, expected);
}

TEST_F(AutomationExports, PlatformLibraryDefinesTheRuntimeEntries) {
  int code = -1;
  const std::string out =
      RunCommand({"/usr/bin/nm", "--defined-only", testsupport::BuildDir() + "/lib/static/libplatform.a"}, code);
  ASSERT_EQ(code, 0) << out;
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "tv_create", "tv_invoke", "tv_get_id",
                           "tv_release", "tv_error_text", "tv_value_clear"})
    EXPECT_NE(out.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}

// A C99 program: registers the library, drives a token object through the
// C interface, bad input included.
const char kCProgram[] = R"C(#include <stdio.h>
#include <string.h>
#include "tolvane/automation.h"

int32_t DllRegisterServer(void);

static void show(const char *what, int32_t hr) {
  char text[200];
  tv_error_text(text, (int32_t)sizeof text);
  printf("%s 0x%08X%s%s\n", what, (unsigned)hr, hr < 0 ? " " : "", hr < 0 ? text : "");
}

int main(void) {
  int32_t h = 0, bad = 0, dispid = 0;
  tv_value arg, r;
  memset(&arg, 0, sizeof arg);
  memset(&r, 0, sizeof r);
  show("register", DllRegisterServer());
  show("nope", tv_create("Nope.Nothing", &bad));
  show("create", tv_create("QuelmCOM.TokenObject", &h));
  arg.type = TV_STRING;
  arg.s = "http://127.0.0.1:9/x";
  arg.len = -1;
  show("put", tv_invoke(h, "url", TV_PUT, 1, &arg, &r));
  show("get", tv_invoke(h, "URL", TV_METHOD_OR_GET, 0, NULL, &r));
  printf("%d %d %s\n", r.type, r.len, r.s);
  tv_value_clear(&r);
  show("id", tv_get_id(h, "counter", &dispid));
  printf("%d\n", dispid);
  show("counter", tv_invoke(h, "Counter", TV_GET, 0, NULL, &r));
  printf("%d %d\n", r.type, r.i);
  show("wrong kind", tv_invoke(h, "Counter", TV_PUT, 1, &arg, &r));
  show("null", tv_invoke(h, NULL, TV_GET, 0, NULL, &r));
  show("release", tv_release(h));
  show("again", tv_release(h));
  return 0;
}
)C";

TEST_F(AutomationExports, HeaderCompilesAsC99AndDrivesTheObjects) {
  dir_.Put("use.c", kCProgram);
  int code = -1;
  std::vector<std::string> cc = {"/usr/bin/gcc", "-std=c99", "-pedantic-errors", "-Wall", "-Wextra", "-Werror", "-I",
                                 testsupport::SourceDir() + "/include", dir_.Lx("use.c"), "-o", dir_.Lx("use"),
                                 LibApi(), "-Wl,-rpath," + testsupport::BuildDir() + "/lib"};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build's library needs the sanitizer runtime in the program.
  cc.push_back("-fsanitize=address,undefined");
#endif
  std::string out = RunCommand(cc, code);
  ASSERT_EQ(code, 0) << out;
  out = RunCommand({dir_.Lx("use")}, code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out,
            "register 0x00000000\n"
            "nope 0x80040154 Class not registered. (Nope.Nothing)\n"
            "create 0x00000000\n"
            "put 0x00000000\n"
            "get 0x00000000\n"
            "8 20 http://127.0.0.1:9/x\n"
            "id 0x00000000\n"
            "203\n"
            "counter 0x00000000\n"
            "3 0\n"
            "wrong kind 0x80020003 Member not found.\n"
            "null 0x80070057 tv_invoke needs a member name.\n"
            "release 0x00000000\n"
            "again 0x80070057 Not a live object handle.\n");
}

TEST_F(AutomationExports, AnotherProgramCreatesThroughTheLoader) {
  // Registered by the tool, the class names libapi.so: this program, which
  // carries its own runtime, reaches it through the loader.
  testsupport::ToolResult reg = testsupport::RunBuiltTool("tolvane-regsvr", {LibApi()});
  ASSERT_EQ(reg.code, 0) << reg.out << reg.err;
  EXPECT_EQ(reg.out, "0x00000000\n");
  std::string server;
  ASSERT_EQ(RegGetString("HKCR\\TolvaneServer.TokenObject\\Clsid", "", server), RegStatus::Ok);
  ASSERT_EQ(RegGetString("HKCR\\CLSID\\" + server + "\\InprocServer32", "", server), RegStatus::Ok);
  EXPECT_EQ(server, LibApi());

  RefPtr<IDispatch> token;
  ASSERT_EQ(CreateObject("TolvaneServer.TokenObject", token), S_OK) << ErrorText();
  ASSERT_TRUE(token->TypeInfo());
  EXPECT_STREQ(token->TypeInfo()->name, "ITokenObject");
  ASSERT_EQ(PutProperty(token.get(), "URL", Variant::Utf8("host:8080")), S_OK) << ErrorText();
  Variant url;
  ASSERT_EQ(GetProperty(token.get(), "url", url), S_OK);
  EXPECT_EQ(Utf8FromWide(url.stringValue()), "host:8080");
  // An error raised inside the other library comes back with its text.
  const Variant two[] = {Variant::Int(1), Variant::Int(2)};
  EXPECT_EQ(InvokeByName(token.get(), "URL", kInvokePut, two, nullptr), DISP_E_BADPARAMCOUNT);
  EXPECT_NE(ErrorText().find("ITokenObject.URL"), std::string::npos) << ErrorText();

  // A CLSID the library does not serve: its DllGetClassObject answers.
  ASSERT_EQ(RegSetString("HKCR\\CLSID\\{A1B2C3D4-0003-4000-8000-000000000001}\\InprocServer32", "", LibApi()),
            RegStatus::Ok);
  EXPECT_EQ(CreateObject("{A1B2C3D4-0003-4000-8000-000000000001}", token), CLASS_E_CLASSNOTAVAILABLE);

  reg = testsupport::RunBuiltTool("tolvane-regsvr", {"-u", LibApi()});
  EXPECT_EQ(reg.code, 0) << reg.err;
  EXPECT_EQ(reg.out, "0x00000000\n");
  EXPECT_EQ(CreateObject("TolvaneServer.TokenObject", token), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(RegKeyExists("HKCR\\TolvaneServer.TokenObject"));
}

TEST_F(AutomationExports, RegsvrReportsItsFailures) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } kCases[] = {
      {{}, 2, ""},
      {{"-u"}, 2, ""},
      {{"-x", "lib.so"}, 2, ""},
      {{"a.so", "b.so"}, 2, ""},
      {{"/nonexistent/libnothing.so"}, 1, "0x800401F8\n"},
      {{testsupport::BuildDir() + "/lib/db.so"}, 1, "0x800401F8\n"},  // no DllRegisterServer
  };
  for (const auto& c : kCases) {
    const testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-regsvr", c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // A store that cannot be written: E_FAIL.
  dir_.Put("registry", "a file where the store's folder should be");
  const testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-regsvr", {LibApi()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "0x80004005\n");
}

TEST_F(AutomationExports, ScriptRunsLinesAndGoesOnAfterFailures) {
  ASSERT_EQ(testsupport::RunBuiltTool("tolvane-regsvr", {LibApi()}).code, 0);
  const std::string script =
      "# a comment\n"
      "t = create TolvaneServer.TokenObject\n"
      "t.URL := \"http://h/\\\"q\\\"\\n\"\n"
      "t.URL\n"
      "t.Counter()\n"
      "h = t.TokenHandle\n"
      "print h\n"
      "x = create Nope.Nothing\n"
      "t.Missing(1, 2.5, true, false, \"s\")\n"
      "t.Counter := 5\n"
      "print nothing\n"
      "t.URL := \n"
      "\n"
      "a = create QuelmCOM.APIObject\n"
      "print a\n"
      "a.GetProperty(\"c_nosuchname\")\n"
      "u = t.URL\n"
      "print u\r\n";
  const testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-script", {}, script);
  EXPECT_EQ(r.code, 1) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 11u) << r.out;
  EXPECT_EQ(got[0], R"(string "http://h/\"q\"\n")");
  EXPECT_EQ(got[1], "int 0");
  EXPECT_EQ(got[2].rfind("int ", 0), 0u);
  EXPECT_NE(got[2], "int 0");  // a token handle is a key from 1
  EXPECT_EQ(got[3], "error 0x80040154 Class not registered. (Nope.Nothing)");
  EXPECT_EQ(got[4], "error 0x80020006 Unknown name: Missing");
  EXPECT_EQ(got[5], "error 0x80020003 Member not found.");
  EXPECT_EQ(got[6], "error 0x80070057 unknown name nothing");
  EXPECT_EQ(got[7].rfind("error 0x80070057 syntax:", 0), 0u) << got[7];
  EXPECT_EQ(got[8], "object");
  EXPECT_EQ(got[9].rfind("error 0x8000FFFF ", 0), 0u) << got[9];  // the member's exception
  EXPECT_EQ(got[10], R"(string "http://h/\"q\"\n")");

  // Every line succeeding: exit 0; from a file too.
  dir_.Put("ok.txt", "t = create TolvaneServer.TokenObject\nt.URL := \"x\"\nt.URL\n");
  const testsupport::ToolResult ok = testsupport::RunBuiltTool("tolvane-script", {dir_.Lx("ok.txt")});
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, "string \"x\"\n");
  EXPECT_EQ(testsupport::RunBuiltTool("tolvane-script", {dir_.Lx("missing.txt")}).code, 2);
  EXPECT_EQ(testsupport::RunBuiltTool("tolvane-script", {"a", "b"}).code, 2);
}

TEST_F(AutomationExports, ScriptDescribesAClassSlotBySlot) {
  ASSERT_EQ(testsupport::RunBuiltTool("tolvane-regsvr", {LibApi()}).code, 0);
  testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-script", {"--describe", "TolvaneServer.TokenObject"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "7 201 get URL\n"
            "8 201 put URL\n"
            "9 202 get TokenHandle\n"
            "10 203 get Counter\n");
  r = testsupport::RunBuiltTool("tolvane-script", {"--describe", "Nope.Nothing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error 0x80040154 Class not registered. (Nope.Nothing)\n");
}

}  // namespace
